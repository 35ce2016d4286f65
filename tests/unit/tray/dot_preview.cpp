// Writes the tray icon of every status as PNG files, for people to look at:
//   tray_dot_preview <output folder> <icon.png>
// Each status at 16, 32 and 48 pixels, and each also enlarged eight times so that the
// ring and the anti-aliased edge can be seen.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tray/tray.hpp"

namespace {

// Deleter that lets unique_ptr release a GLib object on every return path.
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

// Adds an alpha channel and then copies w·4 bytes of each row. Any padding between rows (stride
// beyond w·4) is dropped. Worked: 16 px wide gives 64 bytes per row, whatever the stride.
kronvik::shell::RgbaImage to_rgba(GdkPixbuf* pixbuf) {
  Pixbuf with_alpha(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  const int w = gdk_pixbuf_get_width(with_alpha.get());
  const int h = gdk_pixbuf_get_height(with_alpha.get());
  const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
  const guchar* data = gdk_pixbuf_read_pixels(with_alpha.get());
  kronvik::shell::RgbaImage image{std::uint32_t(w), std::uint32_t(h), {}};
  for (int y = 0; y < h; ++y)
    image.pixels.insert(image.pixels.end(), data + y * stride, data + y * stride + w * 4);
  return image;
}

// Wraps the RGBA bytes as an 8-bit pixbuf with rows of width·4 bytes. It is scaled by nearest
// neighbour, so each pixel shows as a hard square in the enlarged file.
bool save(const kronvik::shell::RgbaImage& image, const std::filesystem::path& file, int scale) {
  auto* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  Pixbuf pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                          int(image.height), int(image.width) * 4));
  g_bytes_unref(bytes);
  Pixbuf scaled(gdk_pixbuf_scale_simple(pixbuf.get(), int(image.width) * scale,
                                        int(image.height) * scale, GDK_INTERP_NEAREST));
  GError* error = nullptr;
  // On failure the path and GLib's message go to standard error, and the error is freed before
  // returning false.
  if (!gdk_pixbuf_save(scaled.get(), file.c_str(), "png", &error, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when the icon cannot be loaded or any file fails to save, and 0
// otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output folder> <icon.png>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  GError* error = nullptr;
  Pixbuf icon(gdk_pixbuf_new_from_file(argv[2], &error));
  if (!icon) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error->message);
    g_error_free(error);
    return 1;
  }
  bool ok = true;
  for (int size : {16, 32, 48}) {
    // The icon is scaled to each size before the dot is drawn, so the dot is drawn at the final
    // resolution.
    Pixbuf sized(gdk_pixbuf_scale_simple(icon.get(), size, size, GDK_INTERP_HYPER));
    const auto base = to_rgba(sized.get());
    for (auto status : kronvik::ALL_TRAY_STATUSES) {
      const auto image = kronvik::tray_icon_for_status(base, status);
      const std::string name =
          std::string(kronvik::tray_status_name(status)) + "-" + std::to_string(size);
      // save is called before "&& ok", so every file is attempted even after an earlier failure.
      // Names are <status>-<size>.png and -x8.png.
      ok = save(image, out / (name + ".png"), 1) && ok;
      ok = save(image, out / (name + "-x8.png"), 8) && ok;
    }
  }
  return ok ? 0 : 1;
}

# kronvik_embed_page(<target> PAGE_DIR <dir> [DEPENDS <targets...>])
# A static library that defines kronvik::embedded_bundle() for the page files of
# <dir>, the application manifest and the window icon. The generator runs on every
# build (the page may be a build output) but rewrites its source only on change.
function(kronvik_embed_page target)
  cmake_parse_arguments(E "" "PAGE_DIR" "DEPENDS" ${ARGN})
  set(manifest ${PROJECT_SOURCE_DIR}/kronvik.manifest.json)
  set(icon ${PROJECT_SOURCE_DIR}/icons/32x32.png)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_bundle.cpp)
  add_custom_target(${target}_generate
    COMMAND kronvik_embed --page-dir ${E_PAGE_DIR} --manifest ${manifest}
            --icon ${icon} --output ${out}
    BYPRODUCTS ${out}
    DEPENDS kronvik_embed ${manifest} ${icon} ${E_DEPENDS}
    COMMENT "Embedding the page files of ${E_PAGE_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  add_dependencies(${target} ${target}_generate)
  target_link_libraries(${target} PUBLIC kronvik_ui)
endfunction()

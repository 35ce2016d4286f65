# Install-time script: writes the application menu's entry for the prefix given at install
# time (cmake --install --prefix), so that Exec names the installed launcher. DESTDIR is not
# part of Exec: a package is staged there and installed at the prefix.
# Set by the caller: kronvik_entry_template, kronvik_entry_name, kronvik_entry_icon,
# kronvik_entry_datadir (relative to the prefix, or absolute), kronvik_entry_work.

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(launcher "${prefix}/bin/kronvik")

# Exec holds the path as one quoted argument: inside the quotes ", `, $ and \ take a
# backslash, and % is doubled. The value is then escaped as any string of the entry, which
# doubles every backslash once more.
string(REPLACE "\\" "\\\\" quoted "${launcher}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" KRONVIK_EXEC "\"${quoted}\"")
set(KRONVIK_ICON "${kronvik_entry_icon}")

if(IS_ABSOLUTE "${kronvik_entry_datadir}")
  set(applications "${kronvik_entry_datadir}/applications")
else()
  set(applications "${prefix}/${kronvik_entry_datadir}/applications")
endif()
# A folder per prefix, so that two installations from one build do not share the file.
string(MD5 key "${prefix}")
set(entry "${kronvik_entry_work}/${key}/${kronvik_entry_name}")
configure_file("${kronvik_entry_template}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${entry}")

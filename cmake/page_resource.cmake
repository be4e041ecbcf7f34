# Compiles every file below `dir` into a C source holding a GResource under
# `prefix` (the file "a/b.png" becomes "<prefix>/a/b.png"). The file list is
# read at configure time and again whenever a file is added or removed.
function(kestrin_page_resource out_source dir prefix name)
  find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
  list(SORT files)
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${prefix}\">\n")
  set(deps "")
  foreach(f ${files})
    string(APPEND xml "    <file>${f}</file>\n")
    list(APPEND deps "${dir}/${f}")
  endforeach()
  string(APPEND xml "  </gresource>\n</gresources>\n")
  set(xml_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.gresource.xml")
  file(CONFIGURE OUTPUT "${xml_file}" CONTENT "${xml}" @ONLY)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.c")
  add_custom_command(
    OUTPUT "${source}"
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${dir} --generate-source --c-name=${name}
            --target=${source} ${xml_file}
    DEPENDS "${xml_file}" ${deps}
    VERBATIM)
  set(${out_source} "${source}" PARENT_SCOPE)
endfunction()

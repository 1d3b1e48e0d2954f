# SPDX-License-Identifier: MIT
# Install rules and the package files, in two components:
#   plugin  libfilter_plugin.so.1, the Lua module filter_plugin.so (in
#           FILTER_LUA_CMOD_DIR, where `require` looks), the headers in
#           include/filter_plugin, a CMake package (find_package(FilterPlugin),
#           target FilterPlugin::filter_plugin) and filter_plugin.pc;
#   host    the stand-in host, under names that say so: libfilter_host_rnlog,
#           libfilter_host_bitmapbuffer, their headers in include/filter_host, the
#           Lua modules bitmap and kernels in <libdir>/filter_host/lua and
#           the same as filter_plugin.bitmap and filter_plugin.kernels beside the
#           plug-in's module, filter-host-engine, filter-cancel, their manual
#           pages, the command filter-image (its module filter_plugin.cli in
#           FILTER_LUA_LMOD_DIR, its completion), and the examples in
#           share/filter_plugin/examples.
# `cmake --install BUILD --component plugin` installs the plug-in alone (the host
# then provides the platform libraries). Every installed file finds the others
# through $ORIGIN, so the tree can be moved.
include(CMakePackageConfigHelpers)

set(FILTER_INSTALL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/FilterPlugin)
set(FILTER_HOST_LUA_DIR ${CMAKE_INSTALL_LIBDIR}/filter_host/lua)

# $ORIGIN-relative run path from installed folder `from` to the library folder.
function(filter_origin_rpath out from)
  foreach(dir from libdir)
    set(path ${from})
    if(dir STREQUAL libdir)
      set(path ${CMAKE_INSTALL_LIBDIR})
    endif()
    if(NOT IS_ABSOLUTE ${path})
      set(path ${CMAKE_INSTALL_PREFIX}/${path})
    endif()
    set(${dir}_full ${path})
  endforeach()
  file(RELATIVE_PATH rel ${from_full} ${libdir_full})
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# The examples and the sample images they use, installed to
# share/filter_plugin/examples.
set(FILTER_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/filter_plugin/examples)
set(FILTER_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/filter.lua ${PROJECT_SOURCE_DIR}/examples/gallery.lua)
set(FILTER_EXAMPLE_DATA ${PROJECT_SOURCE_DIR}/examples/data/sample.png
  ${PROJECT_SOURCE_DIR}/examples/data/sample-gray.png)
# The filter-image command: its module filter_plugin.cli (in FILTER_LUA_LMOD_DIR)
# and its main script.
set(FILTER_IMAGE_SOURCE ${PROJECT_SOURCE_DIR}/tools/filter-image)

# The rock: the modules in the tree's C module folder (FILTER_LUA_CMOD_DIR, the
# rock's lib/, whose files luarocks deploys as modules), and the plug-in library
# and the host platform libraries under their SONAMEs in the rock's own folder
# (lib/luarocks/rocks-5.1/NAME/VERSION/libs, which luarocks leaves in place), as
# plain files (luarocks moves files one by one; a symbolic link would be left
# dangling). The modules find them from where luarocks deploys the modules,
# <tree>/lib/lua/5.1, four folders below the rock's own.
if(FILTER_ROCK)
  set(rock_libs ${CMAKE_INSTALL_PREFIX}/libs)
  get_filename_component(rock_tree_lib ${CMAKE_INSTALL_PREFIX}/../../../.. ABSOLUTE)
  file(RELATIVE_PATH rock_rel ${rock_tree_lib}/lua/5.1 ${rock_libs})
  install(TARGETS filter_plugin_lua LIBRARY DESTINATION ${FILTER_LUA_CMOD_DIR} COMPONENT plugin)
  set_target_properties(filter_plugin_lua PROPERTIES INSTALL_RPATH "$ORIGIN/${rock_rel}")
  foreach(library filter_plugin bitmapbuffer rnlog)
    set_target_properties(${library} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
    install(FILES $<TARGET_FILE:${library}> DESTINATION ${rock_libs} COMPONENT plugin
      RENAME $<TARGET_SONAME_FILE_NAME:${library}>)
  endforeach()
  # filter_plugin.bitmap and filter_plugin.kernels, one folder down.
  install(TARGETS filter_plugin_bitmap_lua filter_plugin_kernels_lua
    LIBRARY DESTINATION ${FILTER_LUA_CMOD_DIR}/filter_plugin COMPONENT plugin)
  set_target_properties(filter_plugin_bitmap_lua filter_plugin_kernels_lua PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${rock_rel}")
  # filter-image: the main script as the rock's command, which luarocks wraps
  # with the tree's Lua paths, and the module beside the others.
  install(FILES ${FILTER_IMAGE_SOURCE}/cli.lua DESTINATION ${FILTER_LUA_LMOD_DIR}/filter_plugin COMPONENT plugin)
  install(PROGRAMS ${FILTER_IMAGE_SOURCE}/filter-image.lua DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME filter-image COMPONENT plugin)
  # The examples stay in the rock's own folder (luarocks show --rock-dir filter_plugin).
  install(FILES ${FILTER_EXAMPLES} DESTINATION ${FILTER_EXAMPLES_DIR} COMPONENT plugin)
  install(FILES ${FILTER_EXAMPLE_DATA} DESTINATION ${FILTER_EXAMPLES_DIR}/data COMPONENT plugin)
  return()
endif()

# The plug-in.
install(TARGETS filter_plugin EXPORT FilterPluginTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT plugin NAMELINK_COMPONENT plugin)
set_target_properties(filter_plugin PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS filter_plugin_lua LIBRARY DESTINATION ${FILTER_LUA_CMOD_DIR} COMPONENT plugin)
filter_origin_rpath(lua_module_rpath ${FILTER_LUA_CMOD_DIR})
set_target_properties(filter_plugin_lua PROPERTIES INSTALL_RPATH "$ORIGIN;${lua_module_rpath}")
install(FILES ${FILTER_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/filter_plugin COMPONENT plugin)
install(FILES ${FILTER_PUBLIC_HEADER_PARTS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/filter_plugin/zel COMPONENT plugin)

# The host's platform libraries and headers.
install(TARGETS bitmapbuffer rnlog EXPORT FilterPluginHostTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT host NAMELINK_COMPONENT host)
set_target_properties(bitmapbuffer rnlog PROPERTIES INSTALL_RPATH "$ORIGIN")
install(FILES ${PROJECT_SOURCE_DIR}/host/image/include/BitmapBuffer.h
  ${PROJECT_SOURCE_DIR}/host/image/include/BitmapRecords.h
  ${PROJECT_SOURCE_DIR}/host/image/include/LuaLock.h ${PROJECT_SOURCE_DIR}/host/rnlog/include/rnlog.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/filter_host COMPONENT host)

# The host's Lua modules and programs.
if(FILTER_HOST_PROGRAMS)
  install(TARGETS bitmap_lua kernels_lua LIBRARY DESTINATION ${FILTER_HOST_LUA_DIR} COMPONENT host)
  filter_origin_rpath(host_lua_rpath ${FILTER_HOST_LUA_DIR})
  set_target_properties(bitmap_lua kernels_lua PROPERTIES INSTALL_RPATH "${host_lua_rpath}")
  # The same modules as filter_plugin.bitmap and filter_plugin.kernels, beside the
  # plug-in's module, for stock interpreters; and the examples that use them.
  set(FILTER_SUBMODULE_DIR ${FILTER_LUA_CMOD_DIR}/filter_plugin)
  install(TARGETS filter_plugin_bitmap_lua filter_plugin_kernels_lua
    LIBRARY DESTINATION ${FILTER_SUBMODULE_DIR} COMPONENT host)
  filter_origin_rpath(submodule_rpath ${FILTER_SUBMODULE_DIR})
  set_target_properties(filter_plugin_bitmap_lua filter_plugin_kernels_lua PROPERTIES
    INSTALL_RPATH "${submodule_rpath}")
  install(FILES ${FILTER_EXAMPLES} DESTINATION ${FILTER_EXAMPLES_DIR} COMPONENT host)
  install(FILES ${FILTER_EXAMPLE_DATA} DESTINATION ${FILTER_EXAMPLES_DIR}/data COMPONENT host)
  install(TARGETS host_engine filter-cancel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  # filter-image: the launcher finds the host program, the main script and the
  # module from its own folder; its bash completion.
  set(lmod ${FILTER_LUA_LMOD_DIR})
  if(NOT IS_ABSOLUTE ${lmod})
    set(lmod ${CMAKE_INSTALL_PREFIX}/${lmod})
  endif()
  file(RELATIVE_PATH bin_to_lmod ${CMAKE_INSTALL_FULL_BINDIR} ${lmod})
  file(RELATIVE_PATH bin_to_data ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR})
  set(FILTER_IMAGE_LMOD "$bin/${bin_to_lmod}")
  set(FILTER_IMAGE_MAIN "$bin/${bin_to_data}/filter_plugin/filter-image.lua")
  configure_file(${FILTER_IMAGE_SOURCE}/filter-image.in ${PROJECT_BINARY_DIR}/cmake/filter-image @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/cmake/filter-image DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  install(FILES ${FILTER_IMAGE_SOURCE}/filter-image.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/filter_plugin
    COMPONENT host)
  install(FILES ${FILTER_IMAGE_SOURCE}/cli.lua DESTINATION ${FILTER_LUA_LMOD_DIR}/filter_plugin COMPONENT host)
  install(FILES ${FILTER_IMAGE_SOURCE}/filter-image.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME filter-image COMPONENT host)
  filter_origin_rpath(program_rpath ${CMAKE_INSTALL_BINDIR})
  set_target_properties(host_engine filter-cancel PROPERTIES INSTALL_RPATH "${program_rpath}")
endif()

# The package files. The CMake package: the imported targets of each component
# (FilterPlugin::filter_plugin; FilterPlugin::bitmapbuffer and FilterPlugin::rnlog
# of the host) and a generated FilterPluginConfig.cmake that refuses a prefix
# without the host's libraries, which the plug-in links. The pkg-config files,
# filter_plugin.pc and filter_host.pc (the one the other requires), find the
# prefix from their own folder.
install(EXPORT FilterPluginTargets NAMESPACE FilterPlugin::
  DESTINATION ${FILTER_INSTALL_PACKAGE_DIR} COMPONENT plugin)
install(EXPORT FilterPluginHostTargets NAMESPACE FilterPlugin::
  DESTINATION ${FILTER_INSTALL_PACKAGE_DIR} COMPONENT host)
set(generated ${PROJECT_BINARY_DIR}/cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/FilterPluginConfig.cmake.in
  ${generated}/FilterPluginConfig.cmake INSTALL_DESTINATION ${FILTER_INSTALL_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR FILTER_LUA_CMOD_DIR FILTER_HOST_LUA_DIR
  CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${generated}/FilterPluginConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
file(RELATIVE_PATH FILTER_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
set(FILTER_PC_HEADERS)
foreach(header IN LISTS FILTER_PUBLIC_HEADERS)
  get_filename_component(name ${header} NAME)
  string(APPEND FILTER_PC_HEADERS " ${name}")
endforeach()
set(FILTER_PC_HEADER_PARTS)
foreach(header IN LISTS FILTER_PUBLIC_HEADER_PARTS)
  get_filename_component(name ${header} NAME)
  string(APPEND FILTER_PC_HEADER_PARTS " ${name}")
endforeach()
string(STRIP "${FILTER_PC_HEADERS}" FILTER_PC_HEADERS)
string(STRIP "${FILTER_PC_HEADER_PARTS}" FILTER_PC_HEADER_PARTS)
configure_file(${PROJECT_SOURCE_DIR}/cmake/filter_plugin.pc.in ${generated}/filter_plugin.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/filter_host.pc.in ${generated}/filter_host.pc @ONLY)
install(FILES ${generated}/FilterPluginConfig.cmake ${generated}/FilterPluginConfigVersion.cmake
  DESTINATION ${FILTER_INSTALL_PACKAGE_DIR} COMPONENT plugin)
install(FILES ${generated}/filter_plugin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT plugin)
install(FILES ${generated}/filter_host.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT host)

# Install rules and the package files: `cmake --install BUILD --prefix P` puts
# the plug-in and the host's libraries in P/lib, the Lua modules in
# P/lib/lua/5.1, the programs in P/bin, the public headers in P/include/{filter_plugin,
# zel,host}, a CMake package (find_package(FilterPlugin), target
# FilterPlugin::filter_plugin) and P/lib/pkgconfig/filter_plugin.pc. Every
# installed file finds the others through $ORIGIN, so the tree can be moved.
include(CMakePackageConfigHelpers)

set(FILTER_INSTALL_PACKAGE_DIR lib/cmake/FilterPlugin)

# Run once the whole tree is read: the `kernels` module is made at that point.
function(filter_install_rules)
  set(libraries filter_plugin bitmapbuffer rnlog)
  install(TARGETS ${libraries} LIBRARY DESTINATION lib)
  set_target_properties(${libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

  foreach(module bitmap_lua kernels_lua)
    if(TARGET ${module})
      install(TARGETS ${module} LIBRARY DESTINATION lib/lua/5.1)
      set_target_properties(${module} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
    endif()
  endforeach()

  foreach(program host_engine filter-cancel)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION bin)
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
    endif()
  endforeach()

  install(FILES ${PROJECT_SOURCE_DIR}/image_filter/ImageFilter.h ${PROJECT_SOURCE_DIR}/filter_plugin/FilterPlugin.h
    DESTINATION include/filter_plugin)
  install(FILES ${PROJECT_SOURCE_DIR}/Source/Include/LBitmap.h ${PROJECT_SOURCE_DIR}/Source/Include/OutputStuff.h
    ${PROJECT_SOURCE_DIR}/Source/Include/CancelSet.h
    DESTINATION include/zel)
  install(FILES ${PROJECT_SOURCE_DIR}/host/image/include/BitmapBuffer.h
    ${PROJECT_SOURCE_DIR}/host/image/include/LuaLock.h ${PROJECT_SOURCE_DIR}/host/rnlog/include/rnlog.h
    DESTINATION include/host)

  set(generated ${PROJECT_BINARY_DIR}/cmake)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/FilterPluginConfig.cmake.in
    ${generated}/FilterPluginConfig.cmake INSTALL_DESTINATION ${FILTER_INSTALL_PACKAGE_DIR})
  write_basic_package_version_file(${generated}/FilterPluginConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/filter_plugin.pc.in ${generated}/filter_plugin.pc @ONLY)
  install(FILES ${generated}/FilterPluginConfig.cmake ${generated}/FilterPluginConfigVersion.cmake
    DESTINATION ${FILTER_INSTALL_PACKAGE_DIR})
  install(FILES ${generated}/filter_plugin.pc DESTINATION lib/pkgconfig)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL filter_install_rules)

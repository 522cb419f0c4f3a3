# Installation for callers: the library and the three platform libraries
# (versioned, with SONAMEs), the public headers, yom_httptrans.pc and a CMake
# package with the imported target yom_httptrans::yom_httptrans. Both carry
# what a caller needs besides the library: jsoncpp's include path and the
# platform libraries.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(YOM_INSTALLED_LIBS yom_httptrans yom_os_adapter yom_commonlib yom_cfg)
foreach(lib ${YOM_INSTALLED_LIBS})
  # The installed libraries find each other next to themselves.
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
endforeach()

# Include paths: the source tree while building, the installed tree after.
set_property(TARGET yom_httptrans PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
foreach(lib yom_os_adapter yom_commonlib yom_cfg)
  set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform/${lib}>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
endforeach()
# A caller of the library links the platform libraries and sees jsoncpp.
target_link_libraries(yom_httptrans INTERFACE yom_os_adapter yom_commonlib yom_cfg PkgConfig::JSONCPP)

install(TARGETS ${YOM_INSTALLED_LIBS} EXPORT yom_httptransTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES
  ${PROJECT_SOURCE_DIR}/platform/yom_os_adapter/yom_os_adapter.h
  ${PROJECT_SOURCE_DIR}/platform/yom_commonlib/yom_commonlib.h
  ${PROJECT_SOURCE_DIR}/platform/yom_cfg/yom_cfg.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(YOM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/yom_httptrans)
install(EXPORT yom_httptransTargets NAMESPACE yom_httptrans:: DESTINATION ${YOM_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/yom_httptransConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/yom_httptransConfig.cmake INSTALL_DESTINATION ${YOM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/yom_httptransConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/yom_httptransConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/yom_httptransConfigVersion.cmake DESTINATION ${YOM_CMAKE_DIR})

# The .pc file is relocatable: its prefix is found from where it lies, so
# `cmake --install --prefix DIR` works for any DIR.
file(RELATIVE_PATH YOM_PC_TO_LIBDIR "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH YOM_LIBDIR_TO_INCLUDEDIR "/root/${CMAKE_INSTALL_LIBDIR}" "/root/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/yom_httptrans.pc.in ${CMAKE_CURRENT_BINARY_DIR}/yom_httptrans.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/yom_httptrans.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

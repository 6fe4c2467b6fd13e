# What the shell links besides the core modules: GTK 3 and WebKitGTK 4.1
# (the window), Expat (the XML check), OpenSSL (the bridge's token),
# Boost.Beast (the headless bridge), yaml-cpp (OpenAPI imports in YAML) and
# the page, bundled by esbuild and packed into the binary.
pkg_check_modules(TAVOLIN_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(TAVOLIN_EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(TAVOLIN_YAML REQUIRED IMPORTED_TARGET yaml-cpp)
find_package(OpenSSL REQUIRED)

# The page: frontend/src/*.js (and the CSS they import) -> esbuild ->
# <build>/frontend/dist/{index.html,assets/app.js,assets/app.css} -> one
# generated source that .incbin's every file of dist.
set(tavolin_frontend ${PROJECT_SOURCE_DIR}/frontend)
set(tavolin_page_dist ${PROJECT_BINARY_DIR}/frontend/dist)
set(tavolin_page_cpp ${PROJECT_BINARY_DIR}/frontend/page_data.cpp)
file(GLOB_RECURSE tavolin_page_inputs CONFIGURE_DEPENDS
  ${tavolin_frontend}/src/* ${tavolin_frontend}/public/* ${tavolin_frontend}/index.html)
find_program(TAVOLIN_NPM npm REQUIRED)

add_custom_command(
  OUTPUT ${tavolin_page_dist}/.stamp
  COMMAND ${CMAKE_COMMAND} -DFRONTEND=${tavolin_frontend} -DDIST=${tavolin_page_dist} -DNPM=${TAVOLIN_NPM}
          -P ${CMAKE_CURRENT_LIST_DIR}/bundle_page.cmake
  DEPENDS ${tavolin_page_inputs} ${tavolin_frontend}/package.json ${tavolin_frontend}/package-lock.json
          ${CMAKE_CURRENT_LIST_DIR}/bundle_page.cmake
  COMMENT "Bundling the page with esbuild"
  VERBATIM)
add_custom_command(
  OUTPUT ${tavolin_page_cpp}
  COMMAND ${CMAKE_COMMAND} -DDIST=${tavolin_page_dist} -DOUT=${tavolin_page_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/pack_page.cmake
  DEPENDS ${tavolin_page_dist}/.stamp ${CMAKE_CURRENT_LIST_DIR}/pack_page.cmake
  COMMENT "Packing the page into the binary"
  VERBATIM)
add_library(tavolin_app_page STATIC ${tavolin_page_cpp})
set_source_files_properties(${tavolin_page_cpp} PROPERTIES OBJECT_DEPENDS ${tavolin_page_dist}/.stamp)

list(APPEND app_deps
  tavolin_app_page
  PkgConfig::TAVOLIN_EXPAT
  PkgConfig::TAVOLIN_YAML
  OpenSSL::Crypto Boost::headers Boost::json Threads::Threads)

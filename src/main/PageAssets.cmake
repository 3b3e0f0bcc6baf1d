# tessel_page_assets(<target> <live_web_domain> <production_web_origin>
#                    [FUNCTION <name>])
#
# Makes the static library <target> holding the setup page (src/agent-ui)
# built with the two settings: each file is filled in, compressed as one
# Brotli stream by page_asset_compiler and compiled in. The library defines
# `tessel::AssetTable <name>()` (default `embedded_page_assets`, declared in
# main/page_assets.h). The filled-in files stay in the build folder, named by
# the target's property TESSEL_PAGE_DIR.
function(tessel_page_assets target live_web_domain production_web_origin)
  cmake_parse_arguments(PARSE_ARGV 3 ARG "" "FUNCTION" "")
  if(NOT ARG_FUNCTION)
    set(ARG_FUNCTION embedded_page_assets)
  endif()
  # The settings are written into the page's HTML and script as they are.
  if(NOT live_web_domain MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "tessel_page_assets: not a host name: '${live_web_domain}'")
  endif()
  if(NOT production_web_origin MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "tessel_page_assets: not an https origin: '${production_web_origin}'")
  endif()

  set(LIVE_WEB_DOMAIN "${live_web_domain}")
  set(PRODUCTION_WEB_ORIGIN "${production_web_origin}")
  set(page_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_page)
  set(arguments)
  set(files)
  foreach(name index.html setup.js style.css)
    configure_file(${PROJECT_SOURCE_DIR}/src/agent-ui/${name} ${page_dir}/${name} @ONLY)
    list(APPEND arguments /${name}=${page_dir}/${name})
    list(APPEND files ${page_dir}/${name})
  endforeach()

  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND page_asset_compiler ${generated} ${ARG_FUNCTION} ${arguments}
    DEPENDS page_asset_compiler ${files}
    COMMENT "Compressing the setup page for ${target}"
    VERBATIM)
  add_library(${target} STATIC ${generated})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(${target} PROPERTIES TESSEL_PAGE_DIR ${page_dir})
endfunction()

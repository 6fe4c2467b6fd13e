# cmake -DFRONTEND=<frontend dir> -DDIST=<output dir> -DNPM=<npm> -P bundle_page.cmake
# Installs the page's npm packages when they are missing, then bundles
# src/main.js (and the CSS it imports) into DIST/assets and copies
# index.html and public/ into DIST.
set(esbuild ${FRONTEND}/node_modules/.bin/esbuild)
if(NOT EXISTS ${esbuild})
  message(STATUS "frontend: npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${FRONTEND} failed (${rc})")
  endif()
endif()
file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST}/assets)
execute_process(
  COMMAND ${esbuild} src/main.js --bundle --format=iife --target=es2020 --minify --charset=utf8
          --outdir=${DIST}/assets --entry-names=app --log-level=warning
  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "esbuild failed (${rc})")
endif()
file(COPY ${FRONTEND}/index.html DESTINATION ${DIST})
if(EXISTS ${FRONTEND}/public)
  file(COPY ${FRONTEND}/public/ DESTINATION ${DIST})
endif()
file(TOUCH ${DIST}/.stamp)

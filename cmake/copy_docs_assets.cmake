# Puts the files that the documentation pages (/docs, /redoc) load beside the
# executable: the page scripts of docs-assets/ and, from the npm packages
# that scripts/install-deps.sh installs there, only the bundles, styles and
# licences the pages use. Run at build time (cmake -P), since the packages
# may be installed after the build folder was configured.
#   -DSOURCE=<repository>/docs-assets -DDEST=<bin>/docs-assets
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${DEST}/swagger-ui" "${DEST}/redoc")
foreach(script swagger-init.js redoc-init.js)
  file(COPY_FILE "${SOURCE}/${script}" "${DEST}/${script}" ONLY_IF_DIFFERENT)
endforeach()

set(modules "${SOURCE}/node_modules")
set(swagger "${modules}/swagger-ui-dist")
set(redoc "${modules}/redoc")
if(NOT EXISTS "${swagger}/swagger-ui-bundle.js" OR NOT EXISTS "${redoc}/bundles/redoc.standalone.js")
  # The program still runs; its documentation pages say what is missing.
  message(STATUS "The documentation pages' packages are not installed in ${modules} "
                 "(scripts/install-deps.sh installs them); /docs and /redoc will say so")
  return()
endif()

foreach(name swagger-ui-bundle.js swagger-ui-bundle.js.LICENSE.txt swagger-ui.css oauth2-redirect.js
             favicon-32x32.png LICENSE NOTICE)
  file(COPY_FILE "${swagger}/${name}" "${DEST}/swagger-ui/${name}" ONLY_IF_DIFFERENT)
endforeach()
foreach(name bundles/redoc.standalone.js.LICENSE.txt LICENSE)
  get_filename_component(base "${name}" NAME)
  file(COPY_FILE "${redoc}/${name}" "${DEST}/redoc/${base}" ONLY_IF_DIFFERENT)
endforeach()

# The reference page's side menu shows a logo fetched from its maker's
# server, with no option to turn it off. The pages load nothing from another
# host, so the address goes: the image fails to load and the menu hides it.
# A new version that moves the address stops the build here, to be checked
# again for outside addresses.
set(logo "\"https://cdn.redoc.ly/redoc/logo-mini.svg\"")
file(READ "${redoc}/bundles/redoc.standalone.js" bundle)
string(FIND "${bundle}" "${logo}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${redoc}/bundles/redoc.standalone.js no longer holds ${logo}: "
                      "look again for addresses of other hosts that the page would load")
endif()
string(REPLACE "${logo}" "\"\"" bundle "${bundle}")
file(WRITE "${DEST}/redoc/redoc.standalone.js.new" "${bundle}")
file(COPY_FILE "${DEST}/redoc/redoc.standalone.js.new" "${DEST}/redoc/redoc.standalone.js" ONLY_IF_DIFFERENT)
file(REMOVE "${DEST}/redoc/redoc.standalone.js.new")

# The page's files and its rendering library. The library comes from the npm registry, pinned by
# web/package.json and web/package-lock.json and installed into web/node_modules by the scripts
# (npm ci); only the module files the page imports are copied next to a program, into web/vendor.
set(QUORLANE_WEB_SOURCE ${PROJECT_SOURCE_DIR}/web)
set(QUORLANE_WEB_MODULES ${QUORLANE_WEB_SOURCE}/node_modules)

# package name -> files copied into web/vendor (the import map of quorlane.html names them)
set(QUORLANE_WEB_VENDOR
    "preact:dist/preact.module.js"
    "preact:hooks/dist/hooks.module.js"
    "preact:LICENSE"
    "htm:dist/htm.module.js"
    "htm:LICENSE")

file(READ ${QUORLANE_WEB_SOURCE}/package.json _web_manifest)
set(QUORLANE_WEB_VENDOR_FILES)
set(_web_vendor_pairs)
foreach(entry IN LISTS QUORLANE_WEB_VENDOR)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 package)
    list(GET parts 1 file)
    string(JSON wanted ERROR_VARIABLE missing GET "${_web_manifest}" dependencies ${package})
    set(installed_manifest ${QUORLANE_WEB_MODULES}/${package}/package.json)
    set(installed "")
    if(EXISTS ${installed_manifest})
        file(READ ${installed_manifest} _installed_json)
        string(JSON installed ERROR_VARIABLE ignored GET "${_installed_json}" version)
    endif()
    if(missing OR NOT EXISTS ${QUORLANE_WEB_MODULES}/${package}/${file} OR NOT installed STREQUAL wanted)
        message(FATAL_ERROR
            "The page's library ${package} ${wanted} is not installed in ${QUORLANE_WEB_MODULES} "
            "(found '${installed}'). Run `npm ci` in web/ (scripts/test and scripts/run do it).")
    endif()
    get_filename_component(name ${file} NAME)
    if(name STREQUAL "LICENSE")
        set(name ${package}.LICENSE)
    endif()
    list(APPEND QUORLANE_WEB_VENDOR_FILES ${QUORLANE_WEB_MODULES}/${package}/${file})
    list(APPEND _web_vendor_pairs "${QUORLANE_WEB_MODULES}/${package}/${file}=vendor/${name}")
endforeach()

# The page's own files: everything under web/ that a browser loads, without the library's folders.
file(GLOB_RECURSE QUORLANE_WEB_PAGE_FILES CONFIGURE_DEPENDS RELATIVE ${QUORLANE_WEB_SOURCE}
    ${QUORLANE_WEB_SOURCE}/*.html ${QUORLANE_WEB_SOURCE}/*.js ${QUORLANE_WEB_SOURCE}/*.css)
list(FILTER QUORLANE_WEB_PAGE_FILES EXCLUDE REGEX "^(node_modules|vendor)/")
set(_web_pairs)
set(QUORLANE_WEB_FILES)
foreach(file IN LISTS QUORLANE_WEB_PAGE_FILES)
    list(APPEND _web_pairs "${QUORLANE_WEB_SOURCE}/${file}=${file}")
    list(APPEND QUORLANE_WEB_FILES ${QUORLANE_WEB_SOURCE}/${file})
endforeach()
list(APPEND _web_pairs ${_web_vendor_pairs})
list(APPEND QUORLANE_WEB_FILES ${QUORLANE_WEB_VENDOR_FILES})
string(REPLACE ";" "\n" _web_pairs "${_web_pairs}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/web-files.txt CONTENT "${_web_pairs}\n")
# Read by quorlane_web_folder from whichever folder calls it.
set_property(GLOBAL PROPERTY QUORLANE_WEB_FILES ${QUORLANE_WEB_FILES})

# A program that shows the page gets the folder "web" next to it:
#   quorlane_web_folder(target)
function(quorlane_web_folder target)
    get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT folder)
        get_target_property(folder ${target} BINARY_DIR)
    endif()
    string(SHA1 key "${folder}")
    string(SUBSTRING "${key}" 0 12 key)
    set(copy quorlane_web_files_${key})
    set(manifest ${CMAKE_BINARY_DIR}/web-files.txt)
    get_property(files GLOBAL PROPERTY QUORLANE_WEB_FILES)
    if(NOT TARGET ${copy})
        set(stamp ${CMAKE_BINARY_DIR}/web-stamps/${key}.stamp)
        add_custom_command(OUTPUT ${stamp}
            COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DDESTINATION=${folder}/web
                    -P ${PROJECT_SOURCE_DIR}/cmake/copy_web_folder.cmake
            COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
            DEPENDS ${files} ${manifest} ${PROJECT_SOURCE_DIR}/cmake/copy_web_folder.cmake
            COMMENT "Copying the page files next to ${target}")
        add_custom_target(${copy} DEPENDS ${stamp})
    endif()
    add_dependencies(${target} ${copy})
endfunction()

# cmake -DMANIFEST=<file of "source=relative" lines> -DDESTINATION=<folder> -P copy_web_folder.cmake
# Lays the folder anew, so a file removed from the page does not linger next to the program.
file(STRINGS ${MANIFEST} pairs)
file(REMOVE_RECURSE ${DESTINATION})
foreach(pair IN LISTS pairs)
    string(FIND "${pair}" "=" at REVERSE)
    string(SUBSTRING "${pair}" 0 ${at} source)
    math(EXPR after "${at} + 1")
    string(SUBSTRING "${pair}" ${after} -1 relative)
    get_filename_component(parent ${DESTINATION}/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(COPY_FILE ${source} ${DESTINATION}/${relative} ONLY_IF_DIFFERENT)
endforeach()

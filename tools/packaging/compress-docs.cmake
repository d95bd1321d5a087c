# Run by CPack on the staged files before it packs them: Debian keeps manual
# pages and changelogs compressed, without a time stamp in the gzip header so
# that the same files give the same package.
file(GLOB_RECURSE _docs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER _docs INCLUDE REGEX "/(man/man1/fatimage\\.1|doc/fatimage/changelog)$")
if(NOT _docs)
  message(FATAL_ERROR "No manual page or changelog under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(_doc IN LISTS _docs)
  execute_process(COMMAND gzip -9nf "${_doc}" RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "gzip ${_doc}: ${_result}")
  endif()
endforeach()

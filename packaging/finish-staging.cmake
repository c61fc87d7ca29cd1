# Run by CPack between staging and packing (CPACK_PRE_BUILD_SCRIPTS), on every component's
# tree: finishes it as Debian's helpers would. The programs lose the .comment and .note
# sections that a plain strip keeps (dh_strip's --remove-section), and the manual pages, the
# changelogs and the documents are compressed with gzip -9n (no name or time stamp inside, so
# the same tree gives the same bytes), as dh_compress does. The examples, small files meant to
# be copied, stay as they are.
find_program(GZIP gzip REQUIRED)

file(GLOB programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_ROOMCHAT_STRIP} --remove-section=.comment
                          --remove-section=.note ${program}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip ${program} failed")
  endif()
endforeach()

file(GLOB_RECURSE texts LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_DIRECTORY}/*/usr/share/man/man*/*.[1-9]"
     "${CPACK_TEMPORARY_DIRECTORY}/*/usr/share/doc/*/changelog"
     "${CPACK_TEMPORARY_DIRECTORY}/*/usr/share/doc/*/*.md")
foreach(text IN LISTS texts)
  execute_process(COMMAND ${GZIP} -9nf ${text} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${text} failed")
  endif()
endforeach()

# The operator's guide (docs/operator-guide.md) travels with the program as
# Markdown and as a web page with its screenshots, which a browser opens from
# the Start menu on Windows and from the menu entry's action on Linux. The
# page is made with Debian's markdown_py (python3-markdown).
if(WIN32)
  set(VELGORA_DOC_DIR doc)
else()
  set(VELGORA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/velgora-cards)
endif()
set(velgora_guide ${PROJECT_SOURCE_DIR}/docs/operator-guide.md)
# Only the pictures the guide shows: docs/screenshots holds others too.
file(READ ${velgora_guide} velgora_guide_text)
# (Matched without the "]" before each link: brackets bind CMake list items.)
string(REGEX MATCHALL "\\(screenshots/[^)]+\\.png\\)" velgora_guide_links "${velgora_guide_text}")
set(velgora_guide_pictures)
foreach(link IN LISTS velgora_guide_links)
  string(REGEX REPLACE "^\\((.*)\\)$" "\\1" picture "${link}")
  list(APPEND velgora_guide_pictures ${PROJECT_SOURCE_DIR}/docs/${picture})
endforeach()
list(REMOVE_DUPLICATES velgora_guide_pictures)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${velgora_guide})
install(FILES ${velgora_guide} DESTINATION ${VELGORA_DOC_DIR})
install(FILES ${velgora_guide_pictures} DESTINATION ${VELGORA_DOC_DIR}/screenshots)

find_program(VELGORA_MARKDOWN markdown_py NO_CMAKE_FIND_ROOT_PATH)
if(VELGORA_MARKDOWN)
  set(velgora_guide_html ${CMAKE_BINARY_DIR}/operator-guide.html)
  add_custom_command(OUTPUT ${velgora_guide_html}
    COMMAND ${CMAKE_COMMAND} -DMARKDOWN=${VELGORA_MARKDOWN} -DINPUT=${velgora_guide} -DOUTPUT=${velgora_guide_html}
            -P ${PROJECT_SOURCE_DIR}/cmake/guide_html.cmake
    DEPENDS ${velgora_guide} ${PROJECT_SOURCE_DIR}/cmake/guide_html.cmake
    COMMENT "The operator's guide as a web page")
  add_custom_target(operator_guide ALL DEPENDS ${velgora_guide_html})
  install(FILES ${velgora_guide_html} DESTINATION ${VELGORA_DOC_DIR})
else()
  # The test command's packages have it; a build for scripts/run needs none.
  message(STATUS "markdown_py (python3-markdown) not found: the guide is installed as Markdown only")
endif()

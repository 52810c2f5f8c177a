# The design update checker: its downloads go through libcurl.
find_package(CURL REQUIRED)
target_sources(design PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/renderer_updates.cpp)
target_link_libraries(design PRIVATE CURL::libcurl)

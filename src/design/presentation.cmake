# Design presentation: the automatic switch, apply and rollback. It drives the
# overlay server and the OBS adapter, whose folders come later; CMake resolves
# the target names when it generates.
add_library(renderer_presentation STATIC ${CMAKE_CURRENT_LIST_DIR}/renderer_presentation.cpp)
target_link_libraries(renderer_presentation PUBLIC design obs overlay_server common)

# The design tab sits on top of the core: only it links Qt.
if(VELGORA_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_library(renderer_panel STATIC ${CMAKE_CURRENT_LIST_DIR}/renderer_panel.cpp)
  target_link_libraries(renderer_panel PUBLIC renderer_presentation common Qt6::Widgets PRIVATE gui_common)
endif()

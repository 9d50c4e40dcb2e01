# Tiles for far objects (tools/tiles/): the layout, the merge and the batch
# with tiles, one static library that tq_motor_detect and the Python module
# both link.
add_library(tq_tiles STATIC ${CMAKE_CURRENT_LIST_DIR}/tiles.cpp ${CMAKE_CURRENT_LIST_DIR}/tile_detect.cpp)
target_compile_options(tq_tiles PRIVATE ${TQ_WARNINGS} ${TQ_FP})
# tiles.h takes the frame layout of media/ (a header of the standard library only).
target_include_directories(tq_tiles PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/media)
target_link_libraries(tq_tiles PUBLIC tq_det_motor acl::ascendcl acl::dvpp)
set_target_properties(tq_tiles PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Tiles for far objects (tools/tiles/): the layout, the merge and the batch
# with tiles, one static library that tq_motor_detect and the Python module
# both link.
add_library(tq_tiles STATIC ${CMAKE_CURRENT_LIST_DIR}/tiles.cpp ${CMAKE_CURRENT_LIST_DIR}/tile_detect.cpp)
target_compile_options(tq_tiles PRIVATE ${TQ_WARNINGS} ${TQ_FP})
target_include_directories(tq_tiles PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tq_tiles PUBLIC tq_det_motor acl::ascendcl acl::dvpp)
set_target_properties(tq_tiles PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Tiles for far objects: the layout, the merge, the batch of frame and tiles.
tq_test(test_tiles SOURCES test_tiles.cpp LIBS tq_tiles)

# Offline models are packed from the committed ONNX networks at build time
# (a packed model embeds its network, so committing both would store it twice).
# Each lands in ${PROJECT_BINARY_DIR}/model/NAME.om; target tq_models builds them all.
set(TQ_MODEL_OUT ${PROJECT_BINARY_DIR}/model)
file(MAKE_DIRECTORY ${TQ_MODEL_OUT})
add_custom_target(tq_models ALL)

# tq_pack_onnx_model(NAME ONNX WxH [extra packer arguments...])
function(tq_pack_onnx_model name onnx size)
  set(out ${TQ_MODEL_OUT}/${name}.om)
  add_custom_command(OUTPUT ${out}
    COMMAND tq_model_pack onnx ${onnx} --size ${size} ${ARGN} -o ${out}
    DEPENDS tq_model_pack ${onnx}
    COMMENT "Packing ${name}.om"
    VERBATIM)
  add_custom_target(tq_model_${name} DEPENDS ${out})
  add_dependencies(tq_models tq_model_${name})
endfunction()

# The demo network takes RGB in [0, 1].
set(TQ_DEMO_PACK_ARGS --mean 0,0,0 --scale 0.00392156863,0.00392156863,0.00392156863)
tq_pack_onnx_model(demo ${CMAKE_CURRENT_LIST_DIR}/demo.onnx 224x224 ${TQ_DEMO_PACK_ARGS})
# The same network exported at other input sizes (model/README.md): [1, 8400, 8] and [1, 5040, 8],
# and channel-major [1, 8, 8400].
tq_pack_onnx_model(demo_640x640 ${CMAKE_CURRENT_LIST_DIR}/demo_640x640.onnx 640x640 ${TQ_DEMO_PACK_ARGS})
tq_pack_onnx_model(demo_640x384 ${CMAKE_CURRENT_LIST_DIR}/demo_640x384.onnx 640x384 ${TQ_DEMO_PACK_ARGS})
# The channel-major network is the 640 x 640 one with a Transpose after it, made here
# rather than committed (the same weights twice).
# Debian's Python, where python3-onnx lives (not whatever python3 comes first on PATH).
find_program(TQ_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(TQ_CHANNELS_ONNX ${TQ_MODEL_OUT}/demo_640x640_channels.onnx)
add_custom_command(OUTPUT ${TQ_CHANNELS_ONNX}
  COMMAND ${TQ_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/channel_major.py ${CMAKE_CURRENT_LIST_DIR}/demo_640x640.onnx
          ${TQ_CHANNELS_ONNX}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/channel_major.py ${CMAKE_CURRENT_LIST_DIR}/demo_640x640.onnx
  COMMENT "Making demo_640x640_channels.onnx"
  VERBATIM)
tq_pack_onnx_model(demo_640x640_channels ${TQ_CHANNELS_ONNX} 640x640 ${TQ_DEMO_PACK_ARGS})
# The detector tool looks for the class names beside the model.
configure_file(${CMAKE_CURRENT_LIST_DIR}/classes.txt ${TQ_MODEL_OUT}/classes.txt COPYONLY)

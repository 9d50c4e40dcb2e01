# The GStreamer plugin's tests: GstHarness on the elements alone, pipelines
# with Debian's demuxers and parsers against the tool, Python, RTSP.
if(TARGET gsttqdetmotor)
  pkg_check_modules(TQ_GST_CHECK REQUIRED IMPORTED_TARGET gstreamer-check-1.0 gstreamer-video-1.0)
  find_package(nlohmann_json 3 REQUIRED)
  pkg_get_variable(TQ_GST_SYSTEM_PLUGIN_DIR gstreamer-1.0 pluginsdir)
  # Programs that load the plugin but are not instrumented (gst-inspect-1.0,
  # python3) get the sanitizer runtimes loaded first, leak checking off (they
  # keep memory to the end on purpose).
  set(TQ_GST_PRELOAD "")
  if(TQ_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE TQ_GST_ASAN_RT
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so OUTPUT_VARIABLE TQ_GST_UBSAN_RT
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(TQ_GST_PRELOAD LD_PRELOAD=${TQ_GST_ASAN_RT}:${TQ_GST_UBSAN_RT} ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  endif()
  string(JOIN " " TQ_GST_PRELOAD_TEXT ${TQ_GST_PRELOAD})
  set(TQ_GST_TEST_DEFS TQ_GST_PLUGIN_BUILD_DIR="${PROJECT_BINARY_DIR}/gst"
      TQ_GST_SYSTEM_PLUGIN_DIR="${TQ_GST_SYSTEM_PLUGIN_DIR}" "TQ_GST_PRELOAD=\"${TQ_GST_PRELOAD_TEXT}\"")
  tq_test(test_gst_elements SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gst_elements.cpp
          LIBS PkgConfig::TQ_GST_CHECK nlohmann_json::nlohmann_json dep::opencv_imgcodecs dep::opencv_imgproc
          dep::opencv_core dep::yuv
          DEFS ${TQ_GST_TEST_DEFS})
  target_include_directories(test_gst_elements PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/gst
                             ${PROJECT_SOURCE_DIR}/media)
  add_dependencies(test_gst_elements gsttqdetmotor tq_models)
endif()
# The pipelines need Debian's plugins and gst-inspect-1.0 of the machine the
# tests run on: a cross build's plugin runs its harness tests alone, as its
# Python package is not built.
if(TARGET gsttqdetmotor AND TARGET tq_motor_detect AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(TQ_GST_APP REQUIRED IMPORTED_TARGET gstreamer-app-1.0)
  # Streaming threads, the bus and appsink: in the TSan step, with GLib's locks
  # made visible to it (tsan_glib.cpp); not GstInspect, whose gst-inspect-1.0
  # cannot load a plugin built with ThreadSanitizer.
  tq_test(test_gst_pipeline SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gst_pipeline.cpp ${CMAKE_CURRENT_LIST_DIR}/tsan_glib.cpp
          LIBS PkgConfig::TQ_GST_CHECK PkgConfig::TQ_GST_APP PkgConfig::TQ_MOSQUITTO
          nlohmann_json::nlohmann_json
          DEFS ${TQ_GST_TEST_DEFS} THREADS "GstPipeline.*:Clips/GstToolLines.*")
  target_include_directories(test_gst_pipeline PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  # GLib's constructors keep what they allocate; whole stacks, as the fast
  # unwinder stops inside GLib before the constructor's frame.
  if(TQ_SANITIZE)
    set_tests_properties(test_gst_pipeline PROPERTIES ENVIRONMENT
                         "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:fast_unwind_on_malloc=0")
  endif()
  add_dependencies(test_gst_pipeline gsttqdetmotor tq_motor_detect tq_models)
endif()
# From Python (python3-gst-1.0 and the GstVideo and GstRtspServer typelibs).
find_program(TQ_GST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TARGET gsttqdetmotor AND TARGET tq_motor_detect AND NOT CMAKE_CROSSCOMPILING AND TQ_GST_PYTHON)
  execute_process(COMMAND ${TQ_GST_PYTHON} -c "import gi, pytest; gi.require_version('Gst', '1.0'); gi.require_version('GstVideo', '1.0'); gi.require_version('GstRtspServer', '1.0'); from gi.repository import Gst, GstVideo, GstRtspServer"
                  RESULT_VARIABLE TQ_GST_PY_RC OUTPUT_QUIET ERROR_QUIET)
  if(TQ_GST_PY_RC EQUAL 0)
    add_test(NAME test_gst_python
             COMMAND ${TQ_GST_PYTHON} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/test_gst_python.py)
    set_tests_properties(test_gst_python PROPERTIES TIMEOUT ${TQ_TEST_TIMEOUT} ENVIRONMENT
                         "TQ_BINARY_DIR=${PROJECT_BINARY_DIR};GST_PLUGIN_PATH_1_0=${PROJECT_BINARY_DIR}/gst;GST_REGISTRY_1_0=${PROJECT_BINARY_DIR}/gst/test-registry.bin;PYTHONDONTWRITEBYTECODE=1;${TQ_GST_PRELOAD}")
  else()
    tq_skip("GStreamer plugin's Python and RTSP test" "python3-gst-1.0, gir1.2-gst-plugins-base-1.0, gir1.2-gst-rtsp-server-1.0 or python3-pytest is missing")
  endif()
endif()

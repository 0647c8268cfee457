# Packs the built module and its copy of libseq_relay into a wheel in OUT_DIR, offline, with
# Debian's python3-wheel: pyrelay/__init__<suffix> and <LIBS_FOLDER>/<library> at the wheel's
# root, the layout the module's run-time search path expects in site-packages. Both are stripped
# of their symbol tables and debugging sections, and with them of the build's file paths.
# Arguments: PYTHON, STRIP, VERSION, MODULE, LIBRARY, LIBS_FOLDER, OUT_DIR.
set(_name kvr_pyrelay)
set(_stage ${OUT_DIR}/stage/${_name}-${VERSION})
file(REMOVE_RECURSE ${OUT_DIR}/stage)
file(GLOB _old_wheels ${OUT_DIR}/${_name}-*.whl)
if(_old_wheels)
  file(REMOVE ${_old_wheels})
endif()

execute_process(
  COMMAND ${PYTHON} -c "import sys, sysconfig; print(f'cp{sys.version_info.major}{sys.version_info.minor}', sysconfig.get_platform().replace('-', '_').replace('.', '_'))"
  OUTPUT_VARIABLE _tags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(_tags UNIX_COMMAND "${_tags}")
list(GET _tags 0 _python_tag)
list(GET _tags 1 _platform_tag)

get_filename_component(_module_name ${MODULE} NAME)
get_filename_component(_library_name ${LIBRARY} NAME)
file(MAKE_DIRECTORY ${_stage}/pyrelay ${_stage}/${LIBS_FOLDER})
file(COPY_FILE ${MODULE} ${_stage}/pyrelay/${_module_name} ONLY_IF_DIFFERENT)
file(COPY_FILE ${LIBRARY} ${_stage}/${LIBS_FOLDER}/${_library_name} ONLY_IF_DIFFERENT)
if(NOT STRIP)
  message(FATAL_ERROR "no strip program: the wheel's binaries must be stripped")
endif()
# Only what the dynamic loader needs stays: the dynamic symbol table, not the static one.
execute_process(COMMAND ${STRIP} --strip-unneeded ${_stage}/pyrelay/${_module_name}
                        ${_stage}/${LIBS_FOLDER}/${_library_name}
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "strip failed\n${_err}")
endif()

set(_info ${_stage}/${_name}-${VERSION}.dist-info)
# NumPy comes from Debian: a virtual environment made with --system-site-packages sees it.
file(WRITE ${_info}/METADATA
"Metadata-Version: 2.1
Name: ${_name}
Version: ${VERSION}
Summary: Client for a basecall server: the pyrelay module with libseq_relay
Requires-Python: ==3.11.*
Requires-Dist: numpy>=1.7
")
file(WRITE ${_info}/WHEEL
"Wheel-Version: 1.0
Generator: seq_relay
Root-Is-Purelib: false
Tag: ${_python_tag}-${_python_tag}-${_platform_tag}
")

execute_process(COMMAND ${PYTHON} -m wheel pack --dest-dir ${OUT_DIR} ${_stage}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "wheel pack failed (is Debian's python3-wheel installed?)\n${_out}\n${_err}")
endif()
file(REMOVE_RECURSE ${OUT_DIR}/stage)
file(GLOB _wheel ${OUT_DIR}/${_name}-*.whl)
message(STATUS "wheel: ${_wheel}")

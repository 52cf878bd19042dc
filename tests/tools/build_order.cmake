# test_tools runs the built zorvel-fota as a subprocess, so the tool is built before it.
if(TARGET test_tools AND TARGET zorvel-fota)
  add_dependencies(test_tools zorvel-fota)
endif()
# The update lock is also taken by the tests themselves, as another process of the station.
if(TARGET test_tools)
  target_sources(test_tools PRIVATE
    ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/update_lock.cpp
    ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/update_lock_${ZORVEL_PLATFORM_SUFFIX}.cpp)
  target_include_directories(test_tools PRIVATE ${PROJECT_SOURCE_DIR}/tools/zorvel-fota)
endif()
# The tool's event queue is tested in process, against the library itself.
if(TARGET test_tools)
  target_sources(test_tools PRIVATE
    ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/library_session.cpp
    ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/console.cpp
    ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/json_writer.cpp
    ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/stop_signals_${ZORVEL_PLATFORM_SUFFIX}.cpp
    ${PROJECT_SOURCE_DIR}/tools/zorvel-fota/tool_platform_${ZORVEL_PLATFORM_SUFFIX}.cpp)
  target_compile_definitions(test_tools PRIVATE ZORVEL_FOTA_UDEV_RULE="70-zorvel-fota.rules")
endif()

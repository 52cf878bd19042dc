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

# test_tools runs the built zorvel-fota as a subprocess, so the tool is built before it.
if(TARGET test_tools AND TARGET zorvel-fota)
  add_dependencies(test_tools zorvel-fota)
endif()

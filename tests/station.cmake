# test_station reads the tool's databases itself (SQLite, libpq) and talks to its dashboard
# (cpp-httplib); it runs the built zorvel-fota, so the tool is built first.
if(TARGET test_station)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(STATION_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  pkg_check_modules(STATION_LIBPQ REQUIRED IMPORTED_TARGET libpq)
  pkg_check_modules(STATION_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(test_station PRIVATE PkgConfig::STATION_SQLITE3 PkgConfig::STATION_LIBPQ
                        PkgConfig::STATION_HTTPLIB Threads::Threads)
  if(TARGET zorvel-fota)
    add_dependencies(test_station zorvel-fota)
  endif()
endif()

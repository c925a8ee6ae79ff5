# The zel command's test runs the built program.
add_dependencies(zel_cli_test zel_cli)
target_compile_definitions(zel_cli_test PRIVATE ZEL_CLI="$<TARGET_FILE:zel_cli>")
# Its JSON outputs are read back with the library that writes them.
find_package(nlohmann_json 3 CONFIG REQUIRED)
target_link_libraries(zel_cli_test PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(zel_cli_test PRIVATE ZEL_PACKAGE_VERSION="${PROJECT_VERSION}")

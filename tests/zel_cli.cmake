# The zel command's test runs the built program.
add_dependencies(zel_cli_test zel_cli)
target_compile_definitions(zel_cli_test PRIVATE ZEL_CLI="$<TARGET_FILE:zel_cli>")

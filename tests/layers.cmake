# The library's layers: includes and calls go only downward, without a cycle
# (scripts/layers.py reads the include lines and the objects' symbols).
find_program(ZEL_NM nm)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(ZEL_NM AND Python3_Interpreter_FOUND)
  add_test(NAME layers_go_only_downward
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/layers.py
      --objects $<TARGET_OBJECTS:zel_objects> $<TARGET_OBJECTS:zel_tap_objects>)
endif()

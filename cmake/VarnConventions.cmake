# The tree's conventions as tests (label conventions): the names follow .clang-tidy's naming
# rules (scripts/tidy over the build's compile_commands.json, in shards so they run side by side).
# scripts/tidy parses units of compatible flags together, so the outside headers they share are
# parsed once a batch; the shards are shares of about the same work, each well under a minute on
# one core of a quiet machine.
find_program(VARN_CLANG_TIDY clang-tidy REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(naming_shards 12)
foreach(shard RANGE 1 ${naming_shards})
  set(name varn-names-follow-the-naming-rules-${shard}-of-${naming_shards})
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/tidy --build ${CMAKE_BINARY_DIR}
            --shard ${shard}/${naming_shards})
  set_tests_properties(${name} PROPERTIES LABELS conventions TIMEOUT 600)
endforeach()

# Every C++ source is formatted as .clang-format says.
add_test(NAME varn-sources-follow-the-format COMMAND ${CMAKE_SOURCE_DIR}/scripts/format --check)
set_tests_properties(varn-sources-follow-the-format PROPERTIES LABELS conventions TIMEOUT 300)

# The back end's folders are floors, each including only the folders under it (scripts/floors).
add_test(NAME varn-backend-folders-include-only-the-floors-under-them
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/floors)
set_tests_properties(varn-backend-folders-include-only-the-floors-under-them PROPERTIES LABELS conventions TIMEOUT 60)

# The back end's namespaces follow its folders: cmd/ is varn::desktop::cmd, shared/
# varn::desktop::shared, background/ varn::desktop::background (scripts/namespaces).
add_test(NAME varn-backend-namespaces-follow-the-folders
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/namespaces)
set_tests_properties(varn-backend-namespaces-follow-the-folders PROPERTIES LABELS conventions TIMEOUT 60)

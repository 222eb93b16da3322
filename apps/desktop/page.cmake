# The page: `npm run build` into the build folder, then varn-embed-page turns that output into the
# compressed asset table (library varn-page). Any change under src/ or in the page's configuration
# rebuilds the page and the table. Works offline once `npm ci` has run (scripts/setup).
find_program(VARN_NPM npm REQUIRED)
set(page_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(page_dist ${CMAKE_CURRENT_BINARY_DIR}/dist)
set(page_stamp ${CMAKE_CURRENT_BINARY_DIR}/page-build.stamp)
set(page_table ${CMAKE_CURRENT_BINARY_DIR}/page_assets.cpp)

file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
  ${page_dir}/src/*.ts ${page_dir}/src/*.tsx ${page_dir}/src/*.css ${page_dir}/src/*.svg
  ${page_dir}/src/*.png ${page_dir}/src/*.json)
list(FILTER page_sources EXCLUDE REGEX "\\.test\\.tsx?$")
set(page_config ${page_dir}/index.html ${page_dir}/package.json ${page_dir}/package-lock.json
  ${page_dir}/vite.config.ts ${page_dir}/tsconfig.json ${page_dir}/tsconfig.app.json
  ${page_dir}/tsconfig.node.json)

add_custom_command(
  OUTPUT ${page_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${page_dist}
  COMMAND ${VARN_NPM} run --silent build -- --outDir ${page_dist} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
  WORKING_DIRECTORY ${page_dir}
  DEPENDS ${page_sources} ${page_config}
  COMMENT "Building the page"
  VERBATIM)

add_custom_command(
  OUTPUT ${page_table}
  COMMAND varn-embed-page ${page_dist} ${page_table}
  DEPENDS ${page_stamp} varn-embed-page
  COMMENT "Embedding the page"
  VERBATIM)

add_library(varn-page STATIC ${page_table})
target_link_libraries(varn-page PUBLIC varn-shell-core)

if(VARN_BUILD_TESTS)
  # The page's unit tests in three shares, so that none runs for minutes on a busy machine.
  set(page_unit_shards 3)
  set(page_unit_tests)
  foreach(shard RANGE 1 ${page_unit_shards})
    set(page_unit_test varn-page-unit-tests-${shard}-of-${page_unit_shards})
    add_test(NAME ${page_unit_test} COMMAND ${VARN_NPM} exec --offline -- vitest run --shard=${shard}/${page_unit_shards}
      WORKING_DIRECTORY ${page_dir})
    list(APPEND page_unit_tests ${page_unit_test})
  endforeach()
  add_test(NAME varn-page-lint COMMAND ${VARN_NPM} exec --offline -- eslint .
    WORKING_DIRECTORY ${page_dir})
  # Type errors fail this test rather than the program's build.
  add_test(NAME varn-page-typecheck COMMAND ${VARN_NPM} exec --offline -- tsc -b --noEmit
    WORKING_DIRECTORY ${page_dir})
  # Each is one busy process: on a loaded machine that gets a fraction of a core, five minutes can
  # pass without anything being wrong.
  set_tests_properties(${page_unit_tests} varn-page-lint varn-page-typecheck PROPERTIES LABELS ui TIMEOUT 600)
endif()

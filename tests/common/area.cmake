# The link table, registry and host-list tests drive the module through the core's fixture.
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/core/support/core_fixture.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/core)

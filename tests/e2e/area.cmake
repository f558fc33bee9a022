# The publisher's end-to-end tests use the brokers of the output tests (librdkafka's mock
# cluster in the test process, mosquitto started by the test).
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/outputs/support/brokers.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/outputs)

# The token response decoder and its test; included from this folder's CMakeLists.txt.
add_library(tk_token_response STATIC ${CMAKE_CURRENT_LIST_DIR}/token_response.cc)
target_link_libraries(tk_token_response PUBLIC tk_common nlohmann_json::nlohmann_json)

if(TOKENKEEPER_TESTS)
  add_executable(token_response_test ${CMAKE_CURRENT_LIST_DIR}/token_response_test.cc
                                     ${CMAKE_CURRENT_LIST_DIR}/lifetime_test.cc)
  target_link_libraries(token_response_test tk_token_response GTest::gtest_main)
  gtest_discover_tests(token_response_test)
endif()

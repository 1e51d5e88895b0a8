find_package(Poco REQUIRED COMPONENTS NetSSL Crypto Net)
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tls_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtp_client.cpp
)
list(APPEND TAVRIN_ENGINE_LIBRARIES Poco::NetSSL Poco::Crypto Poco::Net OpenSSL::SSL)

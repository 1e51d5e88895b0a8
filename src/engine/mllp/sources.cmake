# MLLP transport: framing, the sender (plain or TLS) and the listeners with their registry.
find_package(Poco REQUIRED COMPONENTS NetSSL Crypto)
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mllp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener_manager.cpp
)
list(APPEND TAVRIN_ENGINE_LIBRARIES Poco::NetSSL Poco::Crypto OpenSSL::SSL)

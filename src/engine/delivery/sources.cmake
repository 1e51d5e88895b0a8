# Destination connectors: store only, MLLP, TCP, HTTP, file, database, e-mail and channel writer.
find_package(Poco REQUIRED COMPONENTS NetSSL Crypto Net)
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/destination_connectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_writers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_senders.cpp
)
list(APPEND TAVRIN_ENGINE_LIBRARIES Poco::NetSSL Poco::Crypto Poco::Net)

# Alerts and notifications: the alert service (rules, in-app alerts, webhook and e-mail
# notifications, the digest) and its routes of the main API.
find_package(Poco REQUIRED COMPONENTS NetSSL Crypto Net)
find_package(OpenSSL REQUIRED)
list(APPEND TAVRIN_ENGINE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/alert_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/alert_routes.cpp
)
list(APPEND TAVRIN_ENGINE_LIBRARIES Poco::NetSSL Poco::Crypto Poco::Net OpenSSL::SSL
     OpenSSL::Crypto)

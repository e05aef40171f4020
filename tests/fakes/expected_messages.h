#pragma once

// The exact texts that tests expect from the connector: client messages and console lines, built
// here once so that each test states only what differs.

#include <string>

inline const std::string kPong = R"({"type": "pong"})";

inline const std::string kIdentification =
    "{\n"
    "    \"type\": \"identification\",\n"
    "    \"protocol\": {\n"
    "        \"name\": \"KVBRP\",\n"
    "        \"revision\": 1\n"
    "    }\n"
    "}";

inline const std::string kEmptyBoardList =
    "{\n"
    "    \"type\": \"boardList\",\n"
    "    \"boards\": []\n"
    "}";

// A board list of one zr44 board (corner LEDs, no display).
inline std::string boardListText(const std::string& serialNumber, const std::string& fen) {
    return "{\n"
           "    \"type\": \"boardList\",\n"
           "    \"boards\": [\n"
           "        {\n"
           "            \"serialNumber\": \"" +
           serialNumber +
           "\",\n"
           "            \"fen\": \"" +
           fen +
           "\",\n"
           "            \"features\": {\n"
           "                \"lightCorners\": true,\n"
           "                \"display\": false\n"
           "            }\n"
           "        }\n"
           "    ]\n"
           "}";
}

inline std::string boardUpdateText(const std::string& serialNumber, const std::string& fen) {
    return "{\n"
           "    \"type\": \"boardUpdate\",\n"
           "    \"serialNumber\": \"" +
           serialNumber +
           "\",\n"
           "    \"fen\": \"" +
           fen +
           "\"\n"
           "}";
}

// What a zr44 board with the default settings prints while it identifies itself, on a host
// named "desk".
inline std::string identifiedLines(const std::string& port) {
    return "Version 0x210\n"
           "Board = desk-zr44-" +
           port +
           "\n"
           "Sliding set to 3 scans\n"
           "Brightness set to 3\n"
           "EEPROM[0] = 0x0\n"
           "Front LED panel Enabled\n";
}

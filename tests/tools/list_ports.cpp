// Prints the serial ports that the serial-port layer lists, one device name a line, in its order.
// Tests run it inside a private /dev and compare the output.
#include "serial/serial_port.h"

#include <iostream>

int main() {
    for (const auto& name : listSerialPorts()) {
        std::cout << name << '\n';
    }
    return 0;
}

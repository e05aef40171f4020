// Start-up and shutdown of the connector.
int main() {
    return 0;
}

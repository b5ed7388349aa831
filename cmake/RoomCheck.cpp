// Linked with every object of one room and only the rooms beneath it: a
// room that uses a room above it fails to link here.
int main() {
    return 0;
}

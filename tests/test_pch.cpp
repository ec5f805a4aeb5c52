// Builds the precompiled gtest and gmock header that every test program reuses.
int main() { return 0; }

#include "ServerMain.hpp"

int main(int argc, char** argv) { return zprds::serverMain(argc, argv); }

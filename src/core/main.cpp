/*
 * Starts the daemon with its own full list of services.
 */
#include "core/daemon_main.hpp"
#include "core/make_services.hpp"

int main(int argc, char** argv) { vx::core::daemon_main(argc, argv, vx::service::make_services); }

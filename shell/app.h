#pragma once
class MainWindow;

// Binds the main window's workflow buttons to their handlers.
void ConnectWorkflow(MainWindow& window);

// Start: builds the state and the main window, runs the message loop, and
// releases every buffer at the end. Returns the exit code.
int RunProgram(int argc, char** argv);

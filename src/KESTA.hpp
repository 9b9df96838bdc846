// The program module: the run's order, the screen and the farewell.
#pragma once

// Erases the console screen.
void clear_sc();

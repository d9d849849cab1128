// Counting the operator new calls of a stretch of code.
#pragma once

// Starts counting from zero.
void start_counting_allocations();
// Stops counting; returns the count.
long stop_counting_allocations();

// The application model's test harness, shared with this layer.
#include "app/support/model_harness.cpp"

/*
 * Defines a global int named inner, initialized to 3.
 */
#pragma once
int inner = 3;

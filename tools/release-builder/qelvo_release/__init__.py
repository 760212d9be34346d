"""Synthetic signed releases of the Velmoran client for tests, benchmarks and the dev launcher."""

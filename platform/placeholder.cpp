// Placeholder until the platform stand-in lands.

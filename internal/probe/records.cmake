# records targets are added as the code lands.

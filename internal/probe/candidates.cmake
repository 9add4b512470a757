# candidates targets are added as the code lands.

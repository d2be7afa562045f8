int dummy_seamless;

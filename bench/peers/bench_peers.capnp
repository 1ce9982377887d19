# The two workloads of the side-by-side suite as methods of one interface.
@0xde7e5ab426e6be7c;

interface Bench {
  hasInterface @0 (interfaceName :Text, methodName :Text, name :Text) -> (found :Bool);
  sum @1 (values :List(Float64)) -> (count :Int32);
}
